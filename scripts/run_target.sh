# Sourced by run.sh and test.sh: the target the run command builds and the file it starts, relative to
# the build tree. The test command starts the same file so that a wrong path fails there first.
ORBISEND_RUN_TARGET=orbisend
ORBISEND_RUN_EXECUTABLE=src/app/orbisend
