// Empty until the first source of this library lands.
