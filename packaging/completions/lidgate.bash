# bash completion for lidgate: the command words first, then the options each command
# takes, each offered once. Display IDs (after enable, disable and --recover) and
# monitors (after --only and --ignore) come from `lidgate list` as it answers at that
# moment; brightness levels and seconds are the user's to type.
# Kept to what the bash 3.2 of macOS understands.

# The displays of one kind as `lidgate list` shows them now, one word each: "enable"
# the IDs of external displays that are off, "disable" those that are on, "built-in"
# the built-in display's, "monitor" each external monitor as --only takes it (MAKER,
# MAKER:MODEL and, with a serial, MAKER:MODEL:SERIAL). $1 is the lidgate to ask.
_lidgate_displays() {
    local tool=$1 wanted=$2 line id rest field on IFS
    local monitor='^([A-Z][A-Z][A-Z]|0x[0-9A-F]{8}) ([0-9]+)( #([0-9]+))?$'
    [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
    "$tool" list 2>/dev/null | while IFS= read -r line; do
        id=${line%%:*}
        rest=${line#*: }
        [[ -n $id && -z ${id//[0-9]/} ]] || continue
        case $wanted:$rest in
            built-in:built-in*) echo "$id" ;;
            enable:external,* | disable:external,*)
                on=no
                [[ $rest == *", online, active,"* ]] && on=yes
                [[ $wanted == enable && $on == no ]] && echo "$id"
                [[ $wanted == disable && $on == yes ]] && echo "$id"
                ;;
            monitor:external,*)
                IFS=,
                for field in $rest; do
                    field=${field# }
                    if [[ $field =~ $monitor ]]; then
                        echo "${BASH_REMATCH[1]}"
                        echo "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}"
                        [[ -n ${BASH_REMATCH[4]} ]] && echo "${BASH_REMATCH[1]}:${BASH_REMATCH[2]}:${BASH_REMATCH[4]}"
                    fi
                done
                ;;
        esac
    done | sort -u
}

_lidgate() {
    local cword=$COMP_CWORD
    local current=${COMP_WORDS[cword]}
    # bash breaks words at colons too (COMP_WORDBREAKS): a monitor such as DEL:16620
    # arrives as DEL, :, 16620. Join it back, and hand bash only what follows the last
    # colon, which is all it replaces.
    while [[ $cword -gt 2 && ( ${COMP_WORDS[cword-1]} == : || $current == :* ) ]]; do
        cword=$((cword - 1))
        current=${COMP_WORDS[cword]}$current
    done
    local previous=${COMP_WORDS[cword-1]}
    local tool=${COMP_WORDS[0]}
    local offered= index

    COMPREPLY=()
    if [[ $cword -eq 1 ]]; then
        offered="status verify brightness dim off on toggle list watch events doctor enable disable --hold-off --recover --help -h --version"
    elif [[ $previous == --brightness || $previous == --settle || $previous == --exec ]]; then
        # A level, seconds or a command for /bin/sh: the user's to type.
        return 0
    elif [[ $previous == --only || $previous == --ignore ]]; then
        [[ ${COMP_WORDS[1]} == watch ]] || return 0
        offered=$(_lidgate_displays "$tool" monitor)
    elif [[ $cword -eq 2 && ( ${COMP_WORDS[1]} == enable || ${COMP_WORDS[1]} == disable ) ]]; then
        offered=$(_lidgate_displays "$tool" "${COMP_WORDS[1]}")
    elif [[ $cword -eq 2 && ${COMP_WORDS[1]} == --recover ]]; then
        # The built-in display's ID, while the list still shows it.
        offered=$(_lidgate_displays "$tool" built-in)
    else
        case ${COMP_WORDS[1]} in
            off) offered="--dim --force" ;;
            list | status | verify | doctor | events) offered="--json" ;;
            on) offered="--brightness" ;;
            watch) offered="--only --ignore --settle --exec --json --service --force --quiet" ;;
            --hold-off) offered="--dim --brightness" ;;
            --recover) offered="--brightness" ;;
            *) return 0 ;;
        esac
        # An option is accepted once, but for the watch's --only and --ignore: drop
        # those already on the line.
        local option remaining=
        for option in $offered; do
            for ((index = 2; index < cword; index++)); do
                [[ $option == --only || $option == --ignore ]] && break
                [[ ${COMP_WORDS[index]} == "$option" ]] && continue 2
            done
            remaining="$remaining $option"
        done
        offered=$remaining
    fi
    COMPREPLY=($(compgen -W "$offered" -- "$current"))
    if [[ $current == *:* ]]; then
        for ((index = 0; index < ${#COMPREPLY[@]}; index++)); do
            COMPREPLY[index]=${COMPREPLY[index]#"${current%"${current##*:}"}"}
        done
    fi
}

complete -F _lidgate lidgate
