/* HELLO.COM (dev86): the smallest C program, for running programs by name from any drive. */
#include <stdio.h>

int main(int argc, char** argv) {
    int i;

    printf("hello from dev86:");
    for (i = 1; i < argc; i++) printf(" [%s]", argv[i]);
    printf("\n");
    return 7;
}
