// Reads one whitespace-delimited word and counts its parentheses:
//   n   = opening minus closing parentheses seen so far,
//   ans = closing parentheses met while n was exactly 0.
// Writes "ans-n ans n" on one line.
#include <iostream>
#include <string>

std::string s;
int n = 0;
int ans = 0;

int main()
{
    std::cin >> s;
    for (std::string::size_type i = 0; i < s.size(); ++i) {
        if (s[i] == '(') {
            ++n;
        } else if (s[i] == ')') {
            if (n == 0)
                ++ans;
            --n;
        }
    }
    std::cout << ans - n << " " << ans << " " << n << std::endl;
    return 0;
}
