// XLRegfunc: to be written
