// Runtime core and diagnostics; the sources are listed in the *.cmake files beside this one.
