// libbrv_rt is composed of the runtime's area libraries; see CMakeLists.txt.
