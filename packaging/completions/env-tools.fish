# fish completion for env-encryptor, env-decryptor and env-editor (installed under each
# program's name). The names of -g, -u and -s come from env-decryptor -l on the file of -i,
# only where the key settings are at hand without a prompt; nothing is printed on failure.

function __env_tools_names
    set -l tokens (commandline -opc)
    set -l file
    for i in (seq (count $tokens))
        if contains -- $tokens[$i] -i --input-file
            set file $tokens[(math $i + 1)]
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

complete -c env-encryptor -s i -l input-file -r -F -d 'env file to encrypt'
complete -c env-encryptor -s o -l output-file -r -F -d 'encrypted file to write'
complete -c env-encryptor -s e -l env -x -d 'KEY=VALUE pairs'
complete -c env-encryptor -s h -l help -d 'show help'

complete -c env-decryptor -s i -l input-file -r -F -d 'encrypted env file to read'
complete -c env-decryptor -s o -l output-file -r -F -d 'new file for the text'
complete -c env-decryptor -s g -l get -x -a '(__env_tools_names)' -d 'print one value'
complete -c env-decryptor -s l -l list -d 'print the names'
complete -c env-decryptor -l fingerprints -d 'print each name with a fingerprint of its value'
complete -c env-decryptor -l which-key -d 'print which key reads the file'
complete -c env-decryptor -l format -x -a 'env sh json docker powershell github' -d 'the form of the output'
complete -c env-decryptor -s h -l help -d 'show help'
complete -c env-decryptor -l version -d 'print the version'

complete -c env-editor -s i -l input-file -r -F -d 'encrypted env file to change'
complete -c env-editor -s s -l set -x -a '(__env_tools_names)' -d 'set NAME=VALUE'
complete -c env-editor -s u -l unset -x -a '(__env_tools_names)' -d 'remove a variable'
complete -c env-editor -l rekey -d 'encrypt under the new key settings'
complete -c env-editor -l merge -d 'merge BASE OURS THEIRS by variable (a git merge driver)'
complete -c env-editor -l force -d 'write a short text unseen'
complete -c env-editor -s h -l help -d 'show help'
complete -c env-editor -l version -d 'print the version'
