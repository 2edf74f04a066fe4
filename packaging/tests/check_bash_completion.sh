#!/usr/bin/env bash
# Drives lidgate's bash completion as bash does on a Tab: sets COMP_WORDS and
# COMP_CWORD, calls the function named by `complete -F`, and compares COMPREPLY with
# each row of the shared table of cases.
#   check_bash_completion.sh completions/lidgate.bash completion_cases.txt
set -u
completion=$1
cases=$2

# shellcheck source=/dev/null
source "$completion" || { echo "$completion does not load"; exit 1; }
function=$(complete -p lidgate 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [[ -z $function ]]; then
    echo "$completion registers no completion function for lidgate"
    exit 1
fi

trim() { local text=$1; text=${text#"${text%%[! ]*}"}; printf '%s' "${text%"${text##*[! ]}"}"; }

failures=0
rows=0
while IFS='|' read -r rule before current expected; do
    [[ -z $rule || $rule == \#* ]] && continue
    rows=$((rows + 1))
    before=$(trim "$before")
    current=$(trim "$current")
    expected=$(printf '%s\n' $expected | LC_ALL=C sort | tr '\n' ' ')
    expected=$(trim "$expected")

    read -r -a COMP_WORDS <<<"$before"
    COMP_WORDS+=("$current")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$before $current"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" lidgate "$current" "${COMP_WORDS[COMP_CWORD-1]}"

    offered=$(printf '%s\n' ${COMPREPLY[@]+"${COMPREPLY[@]}"} | LC_ALL=C sort | tr '\n' ' ')
    offered=$(trim "$offered")
    if [[ $offered != "$expected" ]]; then
        echo "FAILED: $(trim "$rule")"
        echo "  line:     '$before $current'"
        echo "  expected: '$expected'"
        echo "  offered:  '$offered'"
        failures=$((failures + 1))
    fi
done <"$cases"

if [[ $rows -eq 0 ]]; then
    echo "no cases read from $cases"
    exit 1
fi
echo "bash completion: $((rows - failures)) of $rows cases pass"
[[ $failures -eq 0 ]]
