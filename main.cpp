#include "src/app.hpp"

int main(int argc, char** argv) { return orvane_desktop::run(argc, argv); }
