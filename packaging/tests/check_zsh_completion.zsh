#!/usr/bin/env zsh
# Drives lidgate's zsh completion function against the shared table of cases. The
# completion system's own helpers are stood in for: _describe records the names it is
# given that match the word being completed, as compadd would keep them, and _message
# offers nothing. So this checks which candidates the function hands zsh, not zsh.
#   zsh -f check_zsh_completion.zsh completions/ completion_cases.txt
emulate -L zsh
setopt extended_glob

completions=$1
cases=$2
fpath=($completions $fpath)
autoload -Uz _lidgate

typeset -a offered_names
_describe() {
  local name=${@[-1]} item
  for item in ${(P)name}; do
    item=${item%%:*}
    [[ $item == ${PREFIX}* ]] && offered_names+=($item)
  done
}
_message() { :; }

integer failures=0 rows=0
local rule before current expected
while IFS='|' read -r rule before current expected; do
  [[ -z $rule || $rule == \#* ]] && continue
  (( rows++ ))
  words=(${=before} "${current## #}")
  words[-1]=${words[-1]%% #}
  CURRENT=$#words
  PREFIX=$words[-1]
  offered_names=()
  _lidgate

  local offered=${(j: :)${(o)offered_names}}
  local wanted=${(j: :)${(o)${=expected}}}
  if [[ $offered != $wanted ]]; then
    print -r -- "FAILED: ${rule%% #}"
    print -r -- "  line:     '${(j: :)words}'"
    print -r -- "  expected: '$wanted'"
    print -r -- "  offered:  '$offered'"
    (( failures++ ))
  fi
done < $cases

if (( rows == 0 )); then
  print -r -- "no cases read from $cases"
  exit 1
fi
print -r -- "zsh completion: $(( rows - failures )) of $rows cases pass"
(( failures == 0 ))
