# Made from packaging/templates/env-tools.fish.in and the programs' declarations: cmake --build BUILD --target generate.
# fish completion for env-encryptor, env-decryptor and env-editor (installed under each
# program's name); after "--" the completion of the command that follows. The names of -g, -u and -s come from env-decryptor -l on the file of -i,
# only where the key settings are at hand without a prompt; nothing is printed on failure.

# The file of -i (-i FILE, --input-file FILE or --input-file=FILE), as fish gives its word
# unquoted, a leading ~ or ~user made the home folder; nothing is evaluated.
function __env_tools_names
    set -l tokens (commandline -opc)
    set -l file
    for i in (seq (count $tokens))
        if contains -- $tokens[$i] -i --input-file
            set file $tokens[(math $i + 1)]
        else if string match -qr -- '^(-i|--input-file)=' $tokens[$i]
            set file (string replace -r -- '^[^=]*=' '' $tokens[$i])
        end
    end
    if set -l user (string match -r -- '^~([A-Za-z0-9._-]*)(/|$)' $file)
        set -l home $HOME
        if test -n "$user[2]"
            set home (getent passwd $user[2] 2>/dev/null | string split -f6 :)
        end
        if test -n "$home"
            set file $home(string sub -s (math (string length -- "~$user[2]") + 1) -- $file)
        end
    end
    test -n "$file" -a "$file" != - -a -r "$file"; or return 0
    for v in (set -xn | string match 'ENV_ENCRYPTOR_*_COMMAND')
        test -n "$$v"; and return 0
    end
    set -q ENV_ENCRYPTOR_KEY_MATERIAL; or set -q ENV_ENCRYPTOR_KEY_MATERIAL_FILE; or return 0
    set -q ENV_ENCRYPTOR_KEY_MASK; or set -q ENV_ENCRYPTOR_KEY_MASK_FILE; or return 0
    command env-decryptor -i $file -l </dev/null 2>/dev/null
end

# After "--", a program and its arguments: fish's own completion of a command (but the
# files of --check).
function __env_tools_after_separator
    set -l tokens (commandline -opc)
    contains -- -- $tokens; and not contains -- --check $tokens
end
function __env_tools_program
    set -l tokens (commandline -opc)
    set -l at (contains -i -- -- $tokens); or return 0
    __fish_complete_subcommand --commandline $tokens[(math $at + 1)..-1] (commandline -ct)
end
complete -c env-decryptor -n __env_tools_after_separator -x -a '(__env_tools_program)'
complete -c env-decryptor -n '__fish_contains_opt check' -F

complete -c env-encryptor -n "not __env_tools_after_separator" -s i -l input-file -r -F -d 'env file to encrypt'
complete -c env-encryptor -n "not __env_tools_after_separator" -s o -l output-file -r -F -d 'encrypted file to write'
complete -c env-encryptor -n "not __env_tools_after_separator" -s e -l env -x -d 'KEY=VALUE pairs'
complete -c env-encryptor -n "not __env_tools_after_separator" -s h -l help -d 'show help'

complete -c env-decryptor -n "not __env_tools_after_separator" -s i -l input-file -r -F -d 'encrypted env file to read'
complete -c env-decryptor -n "not __env_tools_after_separator" -s o -l output-file -r -F -d 'new file for the text'
complete -c env-decryptor -n "not __env_tools_after_separator" -s g -l get -x -a '(__env_tools_names)' -d 'print one value'
complete -c env-decryptor -n "not __env_tools_after_separator" -s l -l list -d 'print the names'
complete -c env-decryptor -n "not __env_tools_after_separator" -l origins -d 'print the file and line of each variable'
complete -c env-decryptor -n "not __env_tools_after_separator" -l fingerprints -d 'print each name with a fingerprint of its value'
complete -c env-decryptor -n "not __env_tools_after_separator" -l which-key -d 'print which key reads the file'
complete -c env-decryptor -n "not __env_tools_after_separator" -l which-format -d 'print the file\'s format'
complete -c env-decryptor -n "not __env_tools_after_separator" -l format -x -a 'env sh json docker powershell github' -d 'the form of the output'
complete -c env-decryptor -n "not __env_tools_after_separator" -l require -x -d 'names the files must set'
complete -c env-decryptor -n "not __env_tools_after_separator" -l require-from -r -F -d 'env file of names the files must set'
complete -c env-decryptor -n "not __env_tools_after_separator" -l check -d 'check files: readable, conflict-free, complete'
complete -c env-decryptor -n "not __env_tools_after_separator" -s h -l help -d 'show help'
complete -c env-decryptor -n "not __env_tools_after_separator" -l version -d 'print the version'

complete -c env-editor -n "not __env_tools_after_separator" -s i -l input-file -r -F -d 'encrypted env file to change'
complete -c env-editor -n "not __env_tools_after_separator" -s s -l set -x -a '(__env_tools_names)' -d 'set NAME=VALUE'
complete -c env-editor -n "not __env_tools_after_separator" -s u -l unset -x -a '(__env_tools_names)' -d 'remove a variable'
complete -c env-editor -n "not __env_tools_after_separator" -l take -x -a 'ours theirs' -d 'resolve conflicts by taking a side'
complete -c env-editor -n "not __env_tools_after_separator" -l rekey -d 'encrypt under the new key settings'
complete -c env-editor -n "not __env_tools_after_separator" -l merge -d 'merge BASE OURS THEIRS by variable (a git merge driver)'
complete -c env-editor -n "not __env_tools_after_separator" -l git-setup -d 'set up the git clone for encrypted env files'
complete -c env-editor -n "not __env_tools_after_separator" -l force -d 'write a short text unseen'
complete -c env-editor -n "not __env_tools_after_separator" -s h -l help -d 'show help'
complete -c env-editor -n "not __env_tools_after_separator" -l version -d 'print the version'
