/*
 * Hands control to the agent's start-up routine, which does not return.
 */
#include "agent/startup.hpp"

int main() { kiv::run(); }
