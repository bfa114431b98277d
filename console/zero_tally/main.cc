// Reads T test cases of integers from standard input; for each case writes
// how many of its n values are not zero, then a line of n "1 " tokens.
//
// Input is read with formatted extraction and not checked: a value that could
// not be read counts as 0, and every loop still runs its full count.
#include <iostream>

int T = 0;

int main()
{
    std::cin >> T;
    for (int k = 0; k < T; ++k) {
        int n = 0;
        std::cin >> n;
        int zeros = 0;
        for (int i = 0; i < n; ++i) {
            int value = 0;
            std::cin >> value;
            if (value == 0)
                ++zeros;
        }
        std::cout << n - zeros << std::endl;
        for (int i = 0; i < n; ++i)
            std::cout << "1 ";
        std::cout << std::endl;
    }
    return 0;
}
