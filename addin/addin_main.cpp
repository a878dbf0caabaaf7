// addin_main: to be written
