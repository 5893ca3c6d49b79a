#include "lib.h"

int main(int argc, char** argv) { return tivok::run_app(argc, argv); }
