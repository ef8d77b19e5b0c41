// The launcher library; its sources are listed in the *.cmake files beside this one.
