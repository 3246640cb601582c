// Saves a small network to the path it is given. A failed save prints its message on standard error
// and exits with status 1.
#include <iostream>
#include <exception>

#include "main.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: save_network PATH\n";
        return 2;
    }
    try {
        const LearnNerualNetrowk network(2, {Layer(3, Activation::TANH, 0.0f), Layer(1, Activation::SIGMOID, 0.0f)});
        network.save(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
