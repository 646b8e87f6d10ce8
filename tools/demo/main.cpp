#include <iostream>

int main() {
  std::cout << "orvik demo\n";
  return 0;
}
