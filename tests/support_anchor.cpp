// Keeps the test support library non-empty before any shared helper exists.
namespace TestSupport {
int AnchorValue = 0;
}
