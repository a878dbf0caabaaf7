// Myfirstfunctions: to be written
