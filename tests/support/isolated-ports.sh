#!/bin/sh
# Runs a test that binds the system's fixed ports (18730, 18731, 19730-19736) where no other test
# run can take them: in a network namespace of its own, with only a loopback interface, when the
# machine allows it (root), so that such tests run side by side; otherwise one at a time across
# the whole machine, under a file lock.
#   isolated-ports.sh COMMAND [ARGUMENT...]
#
# The namespace also gets an X socket folder of its own. X servers listen on an abstract socket,
# which belongs to the network namespace, and on a file in /tmp/.X11-unix, which does not: an
# Xvfb started in here would find display 0 free, take over the file of another test's display 0
# and receive that test's new connections (a client's input lock among them).
if [ "$(id -u)" = 0 ] && unshare --net --mount true 2>/dev/null; then
    exec unshare --net --mount -- sh -c '
        ip link set lo up &&
        mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 exam-x11 /tmp/.X11-unix &&
        exec "$@"' isolated-ports "$@"
fi
exec flock -w 3600 /tmp/examclient-test-ports.lock "$@"
