/* A reference for bench/tree: converts every calparm.dat under a directory in two phases, with
 * the durability of parmconv-all's runs but none of their checks: first every new file is
 * written, then one syncfs makes them all durable, then every rename, then one syncfs makes the
 * renames durable. Usage: two_phase DIR */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char **olds, **news;
static size_t count, room;

static void convert(const unsigned char *old, unsigned char *new_layout) {
    static const int from[6] = {0, 1, 2, 3, 5, 6};
    memset(new_layout, 0, 342);
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 9 && old[9 * from[k] + i] != 0; ++i) {
            new_layout[31 * k + i] = old[9 * from[k] + i];
        }
    }
    memcpy(new_layout + 217, old + 72, 125);
    new_layout[287] = '$';
}

static int visit(const char *path, const struct stat *status, int type, struct FTW *ftw) {
    (void)status;
    if (type != FTW_F || strcmp(path + ftw->base, "calparm.dat") != 0) {
        return 0;
    }
    unsigned char old[197] = {0}, new_layout[342];
    int fd = open(path, O_RDONLY);
    if (fd < 0 || read(fd, old, sizeof old) < 0) {
        perror(path);
        return 1;
    }
    close(fd);
    convert(old, new_layout);
    char *temp = malloc(strlen(path) + 8);
    sprintf(temp, "%s.XXXXXX", path);
    fd = mkstemp(temp);
    if (fd < 0 || write(fd, new_layout, sizeof new_layout) != sizeof new_layout) {
        perror(temp);
        return 1;
    }
    close(fd);
    if (count == room) {
        room = room ? 2 * room : 1024;
        olds = realloc(olds, room * sizeof *olds);
        news = realloc(news, room * sizeof *news);
    }
    olds[count] = strdup(path);
    news[count++] = temp;
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2 || nftw(argv[1], visit, 64, FTW_PHYS) != 0) {
        return 1;
    }
    int root = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (root < 0 || syncfs(root) != 0) {
        return 1;
    }
    for (size_t k = 0; k < count; ++k) {
        if (rename(news[k], olds[k]) != 0) {
            perror(olds[k]);
            return 1;
        }
    }
    return syncfs(root) == 0 ? 0 : 1;
}
