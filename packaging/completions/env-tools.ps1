# PowerShell completion for env-encryptor, env-decryptor and env-editor: flags in both
# spellings, --format's and --take's names, file names after -i, -o and --require-from
# and for --check. Load it from $PROFILE:
#   . path\to\env-tools.ps1
# Made from packaging/templates/env-tools.ps1.in and the programs' declarations: cmake --build BUILD --target generate.
Register-ArgumentCompleter -Native -CommandName env-encryptor, env-decryptor, env-editor -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $program = [System.IO.Path]::GetFileNameWithoutExtension($commandAst.CommandElements[0].ToString())
    $flags = switch ($program) {
        'env-encryptor' { '-i', '--input-file', '-o', '--output-file', '-e', '--env', '-h', '--help' }
        'env-decryptor' { '-i', '--input-file', '-o', '--output-file', '-g', '--get', '-l', '--list', '--origins', '--fingerprints', '--which-key', '--which-format', '--format', '--require', '--require-from', '--check', '-h', '--help', '--version' }
        'env-editor' { '-i', '--input-file', '-s', '--set', '-u', '--unset', '--take', '--rekey', '--merge', '--git-setup', '--force', '-h', '--help', '--version' }
    }
    $elements = $commandAst.CommandElements | ForEach-Object { $_.ToString() }
    $previous = if ($wordToComplete) { $elements[-2] } else { $elements[-1] }
    if ($previous -eq '--format') {
        'env', 'sh', 'json', 'docker', 'powershell', 'github' | Where-Object { $_ -like "$wordToComplete*" } |
            ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }
    } elseif ($previous -eq '--take') {
        'ours', 'theirs' | Where-Object { $_ -like "$wordToComplete*" } |
            ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_) }
    } elseif ($previous -in '-i', '--input-file', '-o', '--output-file', '--require-from' -or
              ($elements -contains '--check' -and $wordToComplete -notlike '-*')) {
        Get-ChildItem -Path "$wordToComplete*" -ErrorAction SilentlyContinue |
            ForEach-Object { [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', $_.Name) }
    } elseif ($wordToComplete -like '-*') {
        $flags | Where-Object { $_ -like "$wordToComplete*" } |
            ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterName', $_) }
    }
}
