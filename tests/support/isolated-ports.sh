#!/bin/sh
# Runs a test that binds the system's fixed ports (18730, 18731, 19730-19736) where no other test
# run can take them: in a network namespace of its own, with only a loopback interface, when the
# machine allows it (root), so that such tests run side by side; otherwise one at a time across
# the whole machine, under a file lock.
#   isolated-ports.sh COMMAND [ARGUMENT...]
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' isolated-ports "$@"
fi
exec flock -w 3600 /tmp/examclient-test-ports.lock "$@"
