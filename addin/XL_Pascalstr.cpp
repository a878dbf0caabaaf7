// XL_Pascalstr: to be written
