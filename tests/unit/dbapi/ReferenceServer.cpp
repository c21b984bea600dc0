// The integration tests' starter of the reference server, built into this
// executable as well.
#include "../../integration/ServerProcess.cpp"
