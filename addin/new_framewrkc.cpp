// new_framewrkc: to be written
