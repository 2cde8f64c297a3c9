/* Verifies one envelope file with libmanifest-verify and prints its
 * manifest, or why it was refused.
 *
 *   cc verify-example.c $(pkg-config --cflags --libs manifest-verify)
 *   ./a.out "$(cat release.pub)" release.envelope
 */
#include <inttypes.h>
#include <stdio.h>

#include <manifest-verify.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s KEY ENVELOPE\n", argv[0]);
        return 2;
    }
    mv_summary summary;
    const int result = mv_verify_file(argv[1], argv[2], &summary);
    if (result != MV_OK) {
        fprintf(stderr, "%s: refused: %s\n", argv[2], mv_reason(result));
        return 1;
    }
    printf("naam=%s\nsha256=%s\nvolg=%" PRId64 "\ngeldig_tot=%" PRId64 "\n", summary.naam,
           summary.sha256, summary.volg, summary.geldig_tot);
    return 0;
}
