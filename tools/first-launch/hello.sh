#!/bin/sh
# A first package: says hello with its arguments, then runs until its task is
# ended.
echo "Hello from a launched task, arguments: $*"
exec sleep 600
