# Shell functions for the scripts that run a local mosquitto broker. Sourced
# (". scripts/broker.sh"), not run.

# Waits up to $2 tenths of a second for the pattern $1 in the file $3.
wait_for_line() {
    i=0
    until grep -q -- "$1" "$3" 2>/dev/null; do
        i=$((i + 1))
        [ "$i" -le "$2" ] || return 1
        sleep 0.1
    done
}

# Starts mosquitto on 127.0.0.1 as user $2, with mosquitto.conf and
# mosquitto.log in the directory $1; its log shows who subscribes. Any
# further arguments are lines added to its configuration. Sets port and
# broker_pid, or returns 1 with broker_pid empty. A port picked at random
# may be taken: mosquitto then exits, and the next one is tried.
start_broker() {
    broker_pid=
    broker_dir=$1
    broker_user=$2
    shift 2
    for _ in 1 2 3 4 5 6 7 8; do
        port=$(($(od -An -N2 -tu2 /dev/urandom) % 40000 + 20000))
        printf '%s\n' "listener $port 127.0.0.1" "allow_anonymous true" \
            "persistence false" "user $broker_user" "log_dest stderr" \
            "log_type error" "log_type warning" "log_type notice" \
            "log_type information" "log_type subscribe" "$@" \
            >"$broker_dir/mosquitto.conf"
        /usr/sbin/mosquitto -c "$broker_dir/mosquitto.conf" \
            >"$broker_dir/mosquitto.log" 2>&1 &
        broker_pid=$!
        if wait_for_line ' running$' 50 "$broker_dir/mosquitto.log" &&
            kill -0 "$broker_pid" 2>/dev/null; then
            return 0
        fi
        kill "$broker_pid" 2>/dev/null || true
        wait "$broker_pid" 2>/dev/null || true
        broker_pid=
    done
    return 1
}

# Starts the broker that start_broker started and that was stopped since,
# again on the same port with the same configuration; its log goes to
# mosquitto-again.log. Sets broker_pid, or returns 1.
restart_broker() {
    /usr/sbin/mosquitto -c "$broker_dir/mosquitto.conf" \
        >"$broker_dir/mosquitto-again.log" 2>&1 &
    broker_pid=$!
    if wait_for_line ' running$' 50 "$broker_dir/mosquitto-again.log" &&
        kill -0 "$broker_pid" 2>/dev/null; then
        return 0
    fi
    kill "$broker_pid" 2>/dev/null || true
    broker_pid=
    return 1
}
