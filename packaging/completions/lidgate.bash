# bash completion for lidgate: the command words first, then the options each command
# takes, each offered once. Display IDs and brightness levels are the user's to type.
# Kept to what the bash 3.2 of macOS understands.

_lidgate() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local previous=${COMP_WORDS[COMP_CWORD-1]}
    local offered=

    COMPREPLY=()
    if [[ $COMP_CWORD -eq 1 ]]; then
        offered="status verify brightness dim off on toggle list watch enable disable --hold-off --recover --help -h --version"
    elif [[ $previous == --brightness || $previous == --settle || $previous == --only || $previous == --ignore ]]; then
        # A level, seconds or a monitor as "lidgate list" shows it: the user's to type.
        return 0
    else
        case ${COMP_WORDS[1]} in
            off) offered="--dim --force" ;;
            list | status | verify) offered="--json" ;;
            on) offered="--brightness" ;;
            watch) offered="--only --ignore --settle --service" ;;
            --hold-off) offered="--dim --brightness" ;;
            --recover)
                # The word after --recover is the built-in display's ID.
                [[ $COMP_CWORD -eq 2 ]] && return 0
                offered="--brightness"
                ;;
            *) return 0 ;;
        esac
        # An option is accepted once, but for the watch's --only and --ignore: drop
        # those already on the line.
        local index option remaining=
        for option in $offered; do
            for ((index = 2; index < COMP_CWORD; index++)); do
                [[ $option == --only || $option == --ignore ]] && break
                [[ ${COMP_WORDS[index]} == "$option" ]] && continue 2
            done
            remaining="$remaining $option"
        done
        offered=$remaining
    fi
    COMPREPLY=($(compgen -W "$offered" -- "$current"))
}

complete -F _lidgate lidgate
