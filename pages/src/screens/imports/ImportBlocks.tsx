// Small blocks of the imports page: a job status's label and a labelled count tile.

const STATUS_LABELS: Record<string, string> = {
  validating: "Validating",
  processing: "Processing",
  completed: "Completed",
  completed_with_errors: "Completed with notes",
  failed: "Could not process",
};

/** The label of an import job status; an unknown status is shown as it is. */
export function importStatusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : status;
}

export function formatCount(value: number): string {
  return value.toLocaleString();
}

export function ResultMetric({ label, value, danger = false }: { label: string; value: number; danger?: boolean }) {
  return (
    <div className={danger ? "result-metric is-danger" : "result-metric"}>
      <small>{label}</small>
      <strong>{formatCount(value)}</strong>
    </div>
  );
}
