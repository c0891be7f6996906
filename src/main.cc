#include "app/run.h"

int main(int argc, char** argv) { return doz::app::run(argc, argv); }
