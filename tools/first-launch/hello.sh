#!/bin/sh
# A first package: says hello with its arguments, then waits ten minutes or
# until its task is ended. Not exec'd, so the shell, whose command line names
# the package folder, stays the leader of the task's process group.
echo "Hello from a launched task, arguments: $*"
sleep 600
