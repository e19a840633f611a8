// The help screens to the byte, for the program name env-encryptor: shared by the
// screen tests and the end-to-end tests.
#pragma once

#include <string>

namespace testing_support {

// Compared byte for byte, so spaces and line feeds count as much as words. The adjacent literals
// join into one string with nothing added between them: a row that lost its \n would run into the
// next. Descriptions start in one column, two spaces after the longest flag form: the --env row is
// 47 characters wide, so each description begins 49 characters after the indent, and --help, -h
// (10 characters) takes 39 spaces. A longer flag form moves the padding of every row in the block.
inline const std::string kRootScreen =
    "NAME:\n"
    "   env-encryptor - A new cli application\n"
    "\n"
    "USAGE:\n"
    "   env-encryptor [global options] command [command options]\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --input-file value, -i value                     env file for encryption\n"
    "   --output-file value, -o value                    name for output encrypted file\n"
    "   --env value, -e value [ --env value, -e value ]  Environment variables in key=value format\n"
    "   --help, -h                                       show help\n";

// The same text as kHelpFullScreen without its COMMANDS heading, the row below it and the blank
// line after that row. NAME, USAGE and OPTIONS must stay equal in both, so an edit to one of these
// sections belongs in the two strings. With a single flag, the padding is just the two spaces
// after --help, -h.
inline const std::string kHelpShortScreen =
    "NAME:\n"
    "   env-encryptor help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   env-encryptor help [command options] [command]\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

// The COMMANDS block sits between USAGE and OPTIONS, with one blank line on each side. The
// description of help occurs twice here, in NAME and in the COMMANDS row, and also in kRootScreen,
// kHelpShortScreen and kDecryptorRootScreen: rewording it means changing five places in this
// header.
inline const std::string kHelpFullScreen =
    "NAME:\n"
    "   env-encryptor help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   env-encryptor help [command options] [command]\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --help, -h  show help\n";

// The root help screen of the reading side, for the program name env-decryptor.
inline const std::string kDecryptorRootScreen =
    "NAME:\n"
    "   env-decryptor - Decrypts an encrypted env file\n"
    "\n"
    "USAGE:\n"
    "   env-decryptor -i FILE [-o FILE] [--format FORMAT]\n"
    "   env-decryptor -i FILE... (-g NAME | -l | --format FORMAT [-o FILE] | --origins | --fingerprints | --which-key "
    "| --which-format)\n"
    "   env-decryptor -i FILE... -- PROGRAM [ARGUMENT...]\n"
    "   env-decryptor --check [-i FILE]... [FILE...]\n"
    "   env-decryptor -h | help | --version\n"
    "\n"
    "COMMANDS:\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --input-file value, -i value [ --input-file value, -i value ]  encrypted env file to read (- for standard "
    "input; given again: a later file's value wins)\n"
    "   --output-file value, -o value                                  new file for the decrypted env text\n"
    "   --get value, -g value                                          print the value of one variable\n"
    "   --list, -l                                                     print the variable names only\n"
    "   --origins                                                      print each name with the file and line that set "
    "its value\n"
    "   --fingerprints                                                 print each name with a fingerprint of its value "
    "(for git diff)\n"
    "   --which-key                                                    print which key reads the file: current or "
    "previous\n"
    "   --which-format                                                 print the file's format: 1, or 2 (the "
    "authenticated one)\n"
    "   --format value                                                 write the variables as env, sh, json, docker, "
    "powershell or github reads them\n"
    "   --require value [ --require value ]                            fail before any output unless the files set "
    "these names (any mode)\n"
    "   --require-from value                                           fail before any output unless the files set the "
    "names of this env file\n"
    "   --check                                                        check each file (the -i files, then the "
    "arguments) and print a line for each\n"
    "   --help, -h                                                     show help\n"
    "   --version                                                      print the version\n"
    "\n"
    "KEY SETTINGS:\n"
    "   ENV_ENCRYPTOR_KEY_MATERIAL                   the key material: 64 hexadecimal digits\n"
    "   ENV_ENCRYPTOR_KEY_MASK                       the key mask: one byte as two hexadecimal digits\n"
    "   ENV_ENCRYPTOR_KEY_MATERIAL_FILE              a file that holds the key material\n"
    "   ENV_ENCRYPTOR_KEY_MASK_FILE                  a file that holds the key mask\n"
    "   ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND           a command that prints the key material\n"
    "   ENV_ENCRYPTOR_KEY_MASK_COMMAND               a command that prints the key mask\n"
    "   ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL          the previous key material, still read while files are re-keyed\n"
    "   ENV_ENCRYPTOR_PREVIOUS_KEY_MASK              the previous key mask\n"
    "   ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_FILE     a file that holds the previous key material\n"
    "   ENV_ENCRYPTOR_PREVIOUS_KEY_MASK_FILE         a file that holds the previous key mask\n"
    "   ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_COMMAND  a command that prints the previous key material\n"
    "   ENV_ENCRYPTOR_PREVIOUS_KEY_MASK_COMMAND      a command that prints the previous key mask\n"
    "\n"
    "OTHER SETTINGS:\n"
    "   ENV_ENCRYPTOR_FORMAT               the format to write: 1 (the default), 2 (authenticated), 2-only (2, and the "
    "decryptor refuses 1)\n"
    "   ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT  the seconds a key command may take (0: no limit; 60 without a terminal)\n";

}  // namespace testing_support
