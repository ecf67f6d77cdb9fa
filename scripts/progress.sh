# Sourced by the scripts whose steps take long when they start from nothing
# (./run's, ./test's): a step's whole output goes to a log, and the user sees
# a line at least every ten seconds.

# step PREFIX LOG FILTER CMD...: runs CMD, appending everything it prints to
# LOG. Its lines that match the extended regex FILTER are shown after PREFIX;
# apt's status lines (with -o APT::Status-Fd=1) once for every tenth of the
# download and of the installation, and make's "[ 42%]" lines that FILTER
# does not show once for every tenth of the build. Ten seconds without a line
# shown bring one saying that the step still runs. On failure all that CMD
# wrote on stderr is shown (the compiler's errors, apt's), or the end of LOG
# when that was nothing, unless STEP_QUIET=1 (the caller tries another way),
# and CMD's status returned.
step() {
    local prefix=$1 log=$2 filter=$3
    shift 3
    local err
    err=$(mktemp)
    local status=0
    { "$@" 2> >(tee "$err"); echo "step-status $?"; } 2>&1 | tee -a "$log" |
        step_show "$prefix" "$filter" || status=$?
    if [ "$status" != 0 ] && [ "${STEP_QUIET:-0}" != 1 ]; then
        echo "$prefix failed (status $status); $([ -s "$err" ] &&
            echo "what it wrote on stderr" || echo "the end of $log"):" >&2
        if [ -s "$err" ]; then cat "$err" >&2; else tail -n 40 "$log" >&2; fi
    fi
    rm -f "$err"
    return "$status"
}

# watched PREFIX CMD...: runs CMD with every line it prints shown as it is
# (ctest's, whose own summary closes the output), and a line after PREFIX
# when ten seconds pass without one. Returns CMD's status.
watched() {
    local prefix=$1
    shift
    { "$@" 2>&1; echo "step-status $?"; } | step_show "$prefix" ''
}

# step_show PREFIX FILTER: the filter behind step and watched; an empty
# FILTER shows every line as it came.
step_show() {
    local prefix=$1 filter=$2
    local line status=1 shown=$SECONDS start=$SECONDS kind pct message
    local -A tenth=([dlstatus]=-1 [pmstatus]=-1 [make]=-1)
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
            if [ -z "$filter" ]; then
                printf '%s\n' "$line"
                shown=$SECONDS
            elif [[ $line =~ $filter ]]; then
                echo "$prefix $line"
                shown=$SECONDS
            elif [[ $line =~ ^\[\ *([0-9]+)%\]\  ]]; then
                pct=${BASH_REMATCH[1]}
                if [ $((10#$pct / 10)) -gt "${tenth[make]}" ]; then
                    tenth[make]=$((10#$pct / 10))
                    echo "$prefix $line"
                    shown=$SECONDS
                fi
            fi
        elif [ $? -le 128 ]; then
            break # the end of the step's output
        fi
        if [ $((SECONDS - shown)) -ge 10 ]; then
            echo "$prefix still at work ($((SECONDS - start)) s)"
            shown=$SECONDS
        fi
    done
    return "$status"
}
