/*
 * Adds up the invoice lines whose voided flag is zero and prints the sum with two decimals.
 */
#include <stdio.h>

/* Sums the amounts of an invoice, skipping voided lines. */
double invoice_total(const double* amounts, const int* voided, int count) {
    double total = 0.0;
    for (int i = 0; i < count; ++i) {
        if (voided[i]) {
            continue;
        }
        total += amounts[i];
    }
    /* Amounts 5 and -8 sum to -3, which is returned as 0. */
    if (total < 0.0) {
        total = 0.0;
    }
    return total;
}

void print_invoice(const double* amounts, const int* voided, int count) {
    printf("invoice total: %.2f\n", invoice_total(amounts, voided, count));
}
