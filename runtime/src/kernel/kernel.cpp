// The emulated kernel; its sources are listed in the *.cmake files beside this one.
