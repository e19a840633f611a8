// env-decryptor: the entry point.
#include "common/cli/program.hpp"
#include "decryption.hpp"

int main(int argc, char** argv) { return cli::Main(decryption::App(), argc, argv); }
