// xlcall32: to be written
