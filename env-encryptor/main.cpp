// env-encryptor: the entry point.
#include "common/cli/program.hpp"
#include "encryption.hpp"

int main(int argc, char** argv) { return cli::Main(encryption::App(), argc, argv); }
