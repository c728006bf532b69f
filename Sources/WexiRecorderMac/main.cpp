#include "WexiRecorderMac/WexiRecorderMac.hpp"

int main(int argc, char** argv) {
    return wexi::WexiRecorderMac::main(argc, argv);
}
