# Drives zsh's completion system as a person at a terminal does: an interactive zsh on a
# pty (zpty), compinit over the given completion folder, each line typed with a Tab. Every
# match offered is appended to OUT, after a line "---" for each line typed.
# Usage: zsh -f zsh_complete.zsh OUT COMPLETION-FOLDER LINE...
zmodload zsh/zpty || exit 2
out=$1 folder=$2
shift 2
zpty -b z 'zsh -f -i'
zpty -w z "PS1=''; fpath=(${(q)folder} \$fpath); autoload -U compinit; compinit -u -D"
# What the completion functions add is recorded, then added as usual.
zpty -w z "compadd () { local -a hits; builtin compadd -O hits \"\$@\"; (( \$#hits )) && print -rl -- \"\${hits[@]}\" >> ${(q)out}; builtin compadd \"\$@\" }"
for line in "$@"; do
  zpty -w z "print -r -- --- >> ${(q)out}"
  zpty -w -n z "$line"$'\t'
  sleep 0.5
  zpty -w z $'\C-u'
  sleep 0.2
done
zpty -d z
