/* The plain program that the benchmark measures parmconv against: the conversion as the simplest
 * C program does it, with buffered streams, rewriting the file in place and checking nothing.
 * It is a yardstick, not a converter to use: a failure halfway loses the file. */
#include <stdio.h>
#include <string.h>

static unsigned char old_texts[72], first[75], second[50], new_texts[217];

int main(void) {
    FILE *file = fopen("calparm.dat", "r+b");
    if (file == NULL) {
        fputs("Unable to open Parm file ", stdout);
        return 0;
    }
    fread(old_texts, sizeof old_texts, 1, file);
    fread(first, sizeof first, 1, file);
    fread(second, sizeof second, 1, file);
    fclose(file);
    static const int from[] = {0, 1, 2, 3, 5, 6};
    for (int k = 0; k < 6; ++k) {
        const unsigned char *text = old_texts + 9 * from[k];
        memcpy(new_texts + 31 * k, text, strnlen((const char *)text, 9));
    }
    first[70] = '$';
    file = fopen("calparm.dat", "w+b");
    if (file == NULL) {
        fputs("Unable to open Parm file ", stdout);
        return 0;
    }
    fwrite(new_texts, sizeof new_texts, 1, file);
    fwrite(first, sizeof first, 1, file);
    fwrite(second, sizeof second, 1, file);
    fclose(file);
    return puts("OK. You're in business. The Parm file is now compatible.") < 0 ? 255 : 0;
}
