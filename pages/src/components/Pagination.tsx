// The footer of a paged list: "Page P of N" (P the shown answer's page) and the two paging buttons,
// by one rule for every list, counted from the page asked for, so a clerk can turn back while a
// page is on its way: "Previous page" from the second page on, "Next page" while that page does not
// reach the last answer's total (never before the first answer).
import { ChevronLeft, ChevronRight } from "./icons";

export interface PaginationProps {
  /** The page asked for (1 when the list state names none). */
  asked: number;
  /** The answer shown: its page, page size and total; null before the first answer. */
  shown: { page: number; page_size: number; total: number } | null;
  onTurn: (step: -1 | 1) => void;
}

export function Pagination({ asked, shown, onTurn }: PaginationProps) {
  const page = shown?.page ?? 1;
  const pageCount = Math.max(1, Math.ceil((shown?.total ?? 0) / (shown?.page_size ?? 25)));
  return (
    <footer className="pagination">
      <span>
        Page {page.toLocaleString()} of {pageCount.toLocaleString()}
      </span>
      <div>
        <button type="button" className="icon-button" aria-label="Previous page" disabled={asked <= 1} onClick={() => onTurn(-1)}>
          <ChevronLeft size={17} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Next page"
          disabled={!shown || asked * shown.page_size >= shown.total}
          onClick={() => onTurn(1)}
        >
          <ChevronRight size={17} aria-hidden="true" />
        </button>
      </div>
    </footer>
  );
}
