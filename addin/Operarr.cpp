// Operarr: to be written
