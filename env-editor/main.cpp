// env-editor: the entry point.
#include "common/cli/program.hpp"
#include "editing.hpp"

int main(int argc, char** argv) { return cli::Main(editing::App(), argc, argv); }
