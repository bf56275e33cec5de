// A first look at the core: prints what the library offers so far.
#include <iostream>

int main() {
    std::cout << "tessel core library\n";
    return 0;
}
