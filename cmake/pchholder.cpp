// Compiles the precompiled header that the test and benchmark programs share.
int main()
{
    return 0;
}
