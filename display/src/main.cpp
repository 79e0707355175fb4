#include "shell.h"

int main() { return orvek::display::run_app(); }
