/*
 * Hands the command line and the embedded page files to the program's own main, and returns its
 * result as the exit status.
 */
#include "app/assets/embedded.hpp"
#include "app/startup/main.hpp"

int main(int argc, char** argv) { return quorvella_app::main(argc, argv, quorvella_app::assets::embedded()); }
