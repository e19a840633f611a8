# bash completion for env-encryptor, env-decryptor and env-editor.
# Made from packaging/templates/env-tools.bash.in and the programs' declarations: cmake --build BUILD --target generate.
# Flags in both spellings; -i and -o complete file names (.cenv first for the reading
# programs, .env for the encryptor; the files of --check too); --format and --take their
# names; -g, -u and -s the names of the
# variables of the file given by -i (as -i FILE or --input-file=FILE, its word unquoted and
# a leading ~ expanded, nothing evaluated), read with env-decryptor -l, and only where the
# key settings are at hand without a prompt (never with a key from a command, never for
# -i -); after -- the shell's own completion of a command (bash-completion's, where it is
# loaded). Nothing is printed on any failure.

# The names of the variables in the encrypted file $1, or nothing.
_env_tools_names() {
    local file=$1 v
    [[ -z $file || $file == - || ! -r $file ]] && return 0
    for v in $(compgen -e ENV_ENCRYPTOR_); do
        [[ $v == *_COMMAND && -n ${!v} ]] && return 0
    done
    [[ -n $ENV_ENCRYPTOR_KEY_MATERIAL$ENV_ENCRYPTOR_KEY_MATERIAL_FILE ]] || return 0
    [[ -n $ENV_ENCRYPTOR_KEY_MASK$ENV_ENCRYPTOR_KEY_MASK_FILE ]] || return 0
    command env-decryptor -i "$file" -l </dev/null 2>/dev/null
}

# A word as typed, as the shell will pass it: a leading ~ or ~user made the home folder,
# backslash escapes and quotes taken off. Nothing is evaluated: $(...), backquotes and
# $VAR stay as they stand.
_env_tools_unquote() {
    local w=$1 out="" q="" c i user home
    if [[ $w == "~"* ]]; then
        user=${w%%/*}
        user=${user#"~"}
        if [[ -z $user ]]; then
            home=$HOME
        elif [[ $user =~ ^[A-Za-z0-9._-]+$ ]]; then
            home=$(getent passwd "$user" 2>/dev/null | cut -d: -f6)
        fi
        if [[ -n $home ]]; then
            out=$home
            w=${w:${#user}+1}
        fi
    fi
    for ((i = 0; i < ${#w}; i++)); do
        c=${w:i:1}
        if [[ $q == "'" ]]; then
            [[ $c == "'" ]] && q="" || out+=$c
        elif [[ $q == '"' ]]; then
            if [[ $c == '"' ]]; then
                q=""
            elif [[ $c == '\' && ${w:i+1:1} == [\"\\\$\`] ]]; then
                out+=${w:i+1:1}
                ((i++))
            else
                out+=$c
            fi
        elif [[ $c == '\' ]]; then
            out+=${w:i+1:1}
            ((i++))
        elif [[ $c == "'" || $c == '"' ]]; then
            q=$c
        else
            out+=$c
        fi
    done
    printf '%s' "$out"
}

# File names: those ending in $2 first, then folders, then the rest.
_env_tools_files() {
    local cur=$1 ext=$2
    compopt -o filenames -o nosort 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -X "!*$ext" -- "$cur") $(compgen -d -- "$cur"))
    COMPREPLY+=($(compgen -f -X "*$ext" -- "$cur"))
}

_env_tools() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} program=${COMP_WORDS[0]##*/}
    local flags ext=.cenv file="" check="" i w
    # --flag=value: bash splits it at the "=" (COMP_WORDBREAKS), or leaves it one word.
    if [[ $cur == = && $prev == --* ]]; then
        cur=""
    elif [[ $prev == = && ${COMP_WORDS[COMP_CWORD-2]} == --* ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi
    case $program in
    env-encryptor) flags="-i --input-file -o --output-file -e --env -h --help" ext=.env ;;
    env-decryptor) flags="-i --input-file -o --output-file -g --get -l --list --origins --fingerprints --which-key --which-format --format --require --require-from --check -h --help --version" ;;
    env-editor) flags="-i --input-file -s --set -u --unset --take --rekey --merge --git-setup --force -h --help --version" ;;
    *) return 0 ;;
    esac
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
        -i | --input-file)
            file=${COMP_WORDS[i+1]}
            [[ $file == = ]] && file=${COMP_WORDS[i+2]}
            ;;
        -i=* | --input-file=*) file=${w#*=} ;;
        --check) [[ $program == env-decryptor ]] && check=1 ;;
        --)
            # Files to check; else a program and its own arguments: the shell's own
            # completion of a command.
            if [[ -n $check ]]; then
                _env_tools_files "$cur" .cenv
                return 0
            fi
            if declare -F _command_offset >/dev/null; then
                _command_offset $((i + 1))
            fi
            return 0
            ;;
        esac
    done
    file=$(_env_tools_unquote "$file")
    COMPREPLY=()
    case $prev in
    -i | --input-file) _env_tools_files "$cur" "$ext"; return 0 ;;
    -o | --output-file) _env_tools_files "$cur" "$([[ $program == env-encryptor ]] && echo .cenv || echo .env)"; return 0 ;;
    --format) COMPREPLY=($(compgen -W "env sh json docker powershell github" -- "$cur")); return 0 ;;
    --take) COMPREPLY=($(compgen -W "ours theirs" -- "$cur")); return 0 ;;
    --require-from) _env_tools_files "$cur" .example; return 0 ;;
    --require) return 0 ;;
    -g | --get | -u | --unset | -s | --set)
        [[ $program == env-encryptor ]] && return 0
        COMPREPLY=($(compgen -W "$(_env_tools_names "$file")" -- "$cur"))
        return 0
        ;;
    -e | --env) return 0 ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    elif [[ -n $check ]]; then
        _env_tools_files "$cur" .cenv
    fi
    return 0
}

complete -F _env_tools env-encryptor env-decryptor env-editor
