// memorymanager: to be written
