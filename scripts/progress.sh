# Sourced by the scripts whose steps take long when they start from nothing
# (./run's): a step's whole output goes to a log, and the user sees a line at
# least every ten seconds.

# step PREFIX LOG FILTER CMD...: runs CMD, appending everything it prints to
# LOG. Its lines that match the extended regex FILTER are shown after PREFIX;
# apt's status lines (with -o APT::Status-Fd=1) once for every tenth of the
# download and of the installation. Ten seconds without a line shown bring one
# saying that the step still runs. On failure the end of LOG is shown, and
# CMD's status returned.
step() {
    local prefix=$1 log=$2 filter=$3
    shift 3
    { "$@" 2>&1; echo "step-status $?"; } | tee -a "$log" | step_show "$prefix" "$log" "$filter"
}

step_show() {
    local prefix=$1 log=$2 filter=$3
    local line status=1 shown=$SECONDS start=$SECONDS kind pct message
    local -A tenth=([dlstatus]=-1 [pmstatus]=-1)
    while :; do
        if IFS= read -r -t 2 line; then
            case $line in
            "step-status "*)
                status=${line#step-status }
                continue
                ;;
            dlstatus:* | pmstatus:*)
                IFS=: read -r kind _ pct message <<<"$line"
                pct=${pct%%.*}
                if [ $((pct / 10)) -gt "${tenth[$kind]}" ]; then
                    tenth[$kind]=$((pct / 10))
                    echo "$prefix $([ "$kind" = dlstatus ] && echo downloaded || echo installed)" \
                        "$pct%: $message"
                    shown=$SECONDS
                fi
                continue
                ;;
            esac
            if [[ $line =~ $filter ]]; then
                echo "$prefix $line"
                shown=$SECONDS
            fi
        elif [ $? -le 128 ]; then
            break # the end of the step's output
        fi
        if [ $((SECONDS - shown)) -ge 10 ]; then
            echo "$prefix still at work ($((SECONDS - start)) s)"
            shown=$SECONDS
        fi
    done
    if [ "$status" != 0 ]; then
        echo "$prefix failed (status $status); the end of $log:" >&2
        tail -n 40 "$log" >&2
    fi
    return "$status"
}
