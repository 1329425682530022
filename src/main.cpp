#include "lib/startup.hpp"

int main() { kiv::run(); }
