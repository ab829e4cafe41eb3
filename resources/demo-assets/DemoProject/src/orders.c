/*
 * Adds up the order lines whose cancelled flag is zero and prints the sum with two decimals.
 */
#include <stdio.h>

/* Sums the prices of an order, skipping cancelled lines. */
double order_total(const double* prices, const int* cancelled, int count) {
    double total = 0.0;
    for (int i = 0; i < count; ++i) {
        if (cancelled[i]) {
            continue;
        }
        total += prices[i];
    }
    /* The floor applies to the finished sum: prices -4 and 10 still give 6. */
    if (total < 0.0) {
        total = 0.0;
    }
    return total;
}

void print_order(const double* prices, const int* cancelled, int count) {
    printf("order total: %.2f\n", order_total(prices, cancelled, count));
}
