# Test package: python\pythonw.exe beside this folder is a stand-in that
# serves the launcher by itself and never reads this file. A release packages
# the real application here (QEL_APP_DIR).
